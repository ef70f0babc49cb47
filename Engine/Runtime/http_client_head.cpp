/* The HTTP client's reading of a response head. */
#include "http_client_head.h"

#include <string.h>

#include "zq_status.h"

// Parses the whole head afresh on each call, clearing the record and refilling vals from its
// start, then derives the body fields from Content-Length once the codec accepts the head.
ZQ_RS zqHttpClientHeadParse(const char *buff, uint32_t used, uint32_t size, bool ended, ZqHttpClientHead *head,
                            char *vals, uint32_t valsSize)
{
    memset(head, 0, sizeof *head);
    uint32_t valsFree = valsSize;
    char *valsPtr = vals;
    const char *body = nullptr;
    ZQ_RS rs = ZQ_HTTP_ResponseParse(used, buff, &head->resp, &head->hdrs, &body, &valsFree, &valsPtr);
    // A full buffer leaves no room for another receive, so asking for more bytes could not help.
    if (rs == ZQ_RSIncomplete && !ended && used >= size)
        return ZQ_RSBufferOverflow;
    if (rs != ZQ_RSNoError)
        return rs;
    int length = 0;
    ZQ_RS lrs = ZQ_HTTP_HeaderNumberGet(&head->hdrs, ZQ_HTTP_HDR_CONTENT_LENGTH, &length);
    if (lrs == ZQ_RSNotFound)
        head->bodyLeft = ZQ_HTTP_CLIENT_BODY_TO_CLOSE;
    else if (lrs != ZQ_RSNoError || length < 0)
        return ZQ_RSInvalidResponse;
    else
        head->bodyLeft = length;
    head->body = body;
    uint32_t avail = static_cast<uint32_t>(buff + used - body);
    // With used 500, the body at offset 200 and a Content-Length of 100, avail is 300 but
    // bodyAvail is 100.
    head->bodyAvail = avail < static_cast<uint32_t>(head->bodyLeft) ? avail : static_cast<uint32_t>(head->bodyLeft);
    return ZQ_RSNoError;
}
