/* The HTTP server's own answers to request heads that reach no handler
 * (inside the engine, not exported). */
#ifndef HTTP_REFUSAL_H
#define HTTP_REFUSAL_H

#include "zq_command.h"
#include "zq_http.h"

ZQ_BEGIN_C

/* The error a request head is answered with instead of being handed to the
 * command layer, from the parser's status (0 once the head parsed) and the
 * records it filled; NULL when the request goes on to a handler.
 *   400 a malformed head (ZQ_RSInvalidRequest, a malformed '%' escape or
 *       an encoded 0 byte included), and an HTTP/1.1 request without Host;
 *   411 a Transfer-Encoding without Content-Length;
 *   414 a target that does not fit (ZQ_RSBufferOverflow with url or path
 *       null, CONNECT aside; the server gives ZQ_RSBufferOverflow for a
 *       request line without its end within the head's limit);
 *   431 a head too large for the server's buffers (any other
 *       ZQ_RSBufferOverflow, and ZQ_RSIncomplete: no blank line within the
 *       head's limit);
 *   501 a method outside the table (ZQ_RSNotFound), CONNECT, which this
 *       server does not carry out, and a Transfer-Encoding beside a
 *       Content-Length (no transfer coding is carried out).
 * The records are static. */
const ZQ_Engine_CommandError *ZQ_Engine_HTTPHeadRefusal(ZQ_RS parsed, const ZQ_HTTP_Request *req,
                                                        const ZQ_HTTP_Headers *hdrs);

ZQ_END_C

#endif
