/* The XML reader: expat over a document or a file, errors in one form. */
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "zq_status.h"
#include "zq_xml.h"

namespace zq_xml {

/* expat's handlers: they count the depth and call the reader's own. */
struct ReaderEvents {
    // The depth rises before OnStart and falls after OnEnd, so both see the same depth_ for one
    // element.
    static void XMLCALL Start(void *userData, const XML_Char *name, const XML_Char **atts)
    {
        Reader *r = (Reader *)userData;
        // expat may still deliver a pending event after XML_StopParser; this keeps it from the
        // reader's own handlers.
        if (r->stopped_)
            return;
        r->depth_++;
        r->OnStart(name, atts);
    }
    static void XMLCALL End(void *userData, const XML_Char *name)
    {
        Reader *r = (Reader *)userData;
        if (r->stopped_)
            return;
        r->OnEnd(name);
        r->depth_--;
    }
    // The text is not NUL-terminated, and expat may split one run of text over several calls, so
    // OnText has to collect the pieces.
    static void XMLCALL Text(void *userData, const XML_Char *text, int len)
    {
        Reader *r = (Reader *)userData;
        if (r->stopped_ || len <= 0)
            return;
        r->OnText(text, (size_t)len);
    }
};

namespace {

/* Reads until `want` bytes are in or the file ends; *failed tells a read
 * error (the bytes read before it are counted). */
size_t ReadSome(int fd, char *buff, size_t want, int *failed)
{
    size_t got = 0;
    *failed = 0;
    while (got < want) {
        ssize_t n = read(fd, buff + got, want - got);
        // A signal interrupted the read before any byte came; it is tried again and not taken for
        // an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *failed = errno ? errno : EIO;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return got;
}

} // namespace

Reader::Reader() {}

Reader::~Reader()
{
    if (parser_)
        XML_ParserFree(parser_);
}

void Reader::OnStart(const char *, const char **) {}
void Reader::OnEnd(const char *) {}
void Reader::OnText(const char *, size_t) {}

int Reader::Line() const
{
    return parser_ ? (int)XML_GetCurrentLineNumber(parser_) : 0;
}

int Reader::Column() const
{
    return parser_ ? (int)XML_GetCurrentColumnNumber(parser_) : 0;
}

// atts holds names and values in turn and ends with a null name, hence the step of two. Names are
// compared with case. The value belongs to expat and must be copied if it is needed after the
// handler returns.
const char *Reader::Attribute(const char **atts, const char *name)
{
    for (; atts && atts[0]; atts += 2)
        if (strcmp(atts[0], name) == 0)
            return atts[1];
    return nullptr;
}

void Reader::Fail(int line, int column, int sysError, const char *text)
{
    error_.line = line;
    error_.column = column;
    error_.sysError = sysError;
    error_.text = text ? text : "";
}

// The first stop wins; later calls change nothing. rs must be nonzero, because stopped_ is both
// the result and the flag. Without a text, error_ stays as it was.
void Reader::Stop(ZQ_RS rs, const char *text)
{
    if (stopped_)
        return;
    stopped_ = rs;
    if (text)
        Fail(Line(), Column(), 0, text);
    // XML_FALSE makes the stop final: XML_Parse then returns an error, and Parse passes stopped_
    // on.
    if (parser_)
        XML_StopParser(parser_, XML_FALSE);
}

ZQ_RS Reader::Parse(const char *data, size_t len, bool last)
{
    if (stopped_)
        return stopped_;
    // Created on the first piece and kept for the following ones, so a Reader serves one document.
    if (!parser_) {
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_)
            return ZQ_RSOutOfMemory;
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, ReaderEvents::Start, ReaderEvents::End);
        XML_SetCharacterDataHandler(parser_, ReaderEvents::Text);
    }
    /* expat takes an int length: a longer piece goes in slices. */
    do {
        size_t slice = len < (size_t)INT_MAX ? len : (size_t)INT_MAX;
        // Only the slice that uses up the data may end the document. With INT_MAX + 10 bytes the
        // first slice is not final, the second, of 10, is. The loop runs once even for len 0,
        // which lets an empty last piece reach expat.
        bool final = last && slice == len;
        if (XML_Parse(parser_, data, (int)slice, final) != XML_STATUS_OK) {
            // If a handler called Stop, its result and text are kept and not replaced by expat's
            // own message about the abort.
            if (!stopped_) {
                stopped_ = ZQ_RSSyntaxError;
                Fail(Line(), Column(), 0, XML_ErrorString(XML_GetErrorCode(parser_)));
            }
            return stopped_;
        }
        data += slice;
        len -= slice;
    } while (len > 0);
    return stopped_;
}

/* The file in pieces, its end a last, empty piece. */
ZQ_RS Reader::ParsePieces(int fd)
{
    char buff[kFilePiece];
    size_t total = 0;
    for (;;) {
        int failed = 0;
        size_t n = ReadSome(fd, buff, sizeof buff, &failed);
        // No bytes at all means an error or an empty file; after earlier pieces it is the normal
        // end.
        if (n == 0 && (failed || total == 0)) {
            Fail(0, 0, failed, failed ? strerror(failed) : "the file is empty");
            return ZQ_RSOSCallFailed;
        }
        total += n;
        ZQ_RS rs = Parse(buff, n, n == 0);
        if (rs != ZQ_RSNoError || n == 0)
            return rs;
    }
}

/* The whole file, at most maxBytes, parsed as one last piece. */
ZQ_RS Reader::ParseWhole(int fd, size_t maxBytes)
{
    std::string text;
    int failed = 0;
    try {
        // One byte more than allowed is asked for, to notice a larger file: with maxBytes 100, a
        // read of 101 bytes means too large.
        text.resize(maxBytes + 1);
        text.resize(ReadSome(fd, &text[0], maxBytes + 1, &failed));
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    if (failed || text.empty()) {
        Fail(0, 0, failed, failed ? strerror(failed) : "the file is empty");
        return ZQ_RSOSCallFailed;
    }
    if (text.size() > maxBytes) {
        Fail(0, 0, 0, "the file is too large");
        return ZQ_RSBufferOverflow;
    }
    return Parse(text.data(), text.size(), true);
}

ZQ_RS Reader::ParseFile(const char *file, size_t maxBytes)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since later calls may change errno.
        int err = errno;
        Fail(0, 0, err, strerror(err));
        return ZQ_RSNotFound;
    }
    // A maxBytes of 0 means no size limit, and the file is then never held in memory as a whole.
    ZQ_RS rs = maxBytes == 0 ? ParsePieces(fd) : ParseWhole(fd, maxBytes);
    close(fd);
    return rs;
}

} // namespace zq_xml
