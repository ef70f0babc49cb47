/* Which request heads the HTTP server answers itself, and with what. */
#include "http_refusal.h"

#include "zq_status.h"

namespace {

const ZQ_Engine_CommandError badRequest = {400, u"Bad request"};
const ZQ_Engine_CommandError lengthRequired = {411, u"Length required"};
const ZQ_Engine_CommandError uriTooLong = {414, u"URI too long"};
const ZQ_Engine_CommandError headTooLarge = {431, u"Request header fields too large"};
const ZQ_Engine_CommandError notImplemented = {501, u"Not implemented"};

}  // namespace

const ZQ_Engine_CommandError *ZQ_Engine_HTTPHeadRefusal(ZQ_RS parsed, const ZQ_HTTP_Request *req,
                                                        const ZQ_HTTP_Headers *hdrs)
{
    switch (parsed) {
    case ZQ_RSNoError:
        if (req->method == ZQ_HTTP_METHOD_CONNECT)
            return &notImplemented;
        /* RFC 9112, 3.2: an HTTP/1.1 request names its host. */
        if (req->versionMinor == 1 && hdrs->hdr[ZQ_HTTP_HDR_HOST] == nullptr)
            return &badRequest;
        /* No transfer coding is carried out: the body is never guessed. */
        if (hdrs->hdr[ZQ_HTTP_HDR_TRANSFER_ENCODING] != nullptr)
            return hdrs->hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] != nullptr ? &notImplemented : &lengthRequired;
        return nullptr;
    case ZQ_RSNotFound:
        return &notImplemented;
    case ZQ_RSBufferOverflow:
        /* The target did not fit: its path or its whole (a CONNECT target
         * has no path to be too long). */
        return (req->url == nullptr || req->path == nullptr) && req->method != ZQ_HTTP_METHOD_CONNECT
                   ? &uriTooLong
                   : &headTooLarge;
    case ZQ_RSIncomplete:
        return &headTooLarge;
    default:
        return &badRequest;
    }
}
