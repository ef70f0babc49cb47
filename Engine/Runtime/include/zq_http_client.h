/* The engine's HTTP client: one request, one response, one connection,
 * over the TCP transport or any transport table of its shape (the TLS
 * table). Completions run on the dispatcher.
 *
 * The request goes out as HTTP/1.0 with a Host header, unless the caller
 * set one: the host of an absolute URL as written there, else the server's
 * address, with the port when it is not the scheme's default (80, or 443
 * over the TLS table, which also checks the server's certificate against
 * that host). A response head may take up to ZQ_ENGINE_HTTP_BUFF_SIZE
 * bytes (ZQ_RSBufferOverflow beyond). The body is what Content-Length
 * announces, bytes beyond it are dropped; without the header it runs to
 * the connection's close. A connection that ends before the announced
 * body is complete fails the read with ZQ_RSDisconnected. Every receive
 * waits at most "/engine/http/connection_timeout_secs" seconds.
 *
 * Every call answers ZQ_RSNotInitialized before the HTTP start, the
 * resource lookup's status for a handle that names no HTTP connection and
 * ZQ_RSWrongState for a server connection. */
#ifndef ZQ_HTTP_CLIENT_H
#define ZQ_HTTP_CLIENT_H

#include "zq_command.h"
#include "zq_defs.h"
#include "zq_http.h"
#include "zq_http_server.h"
#include "zq_ip.h"
#include "zq_tcp.h"

ZQ_BEGIN_C

/* A request to server over sock (NULL: TCP) with a socket of its own. The
 * caller fills *request (method GET at first, url, content) and *headers;
 * their texts stay the caller's and must live until the perform. */
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestCreate(const ZQ_Engine_TcpProvider *sock, const ZQ_IP_Address *server,
                                         ZQ_HTTP_Request **request, ZQ_HTTP_Headers **headers,
                                         ZQ_Res_Handle *handle);
/* Writes the head (ZQ_RSWrongState without url, ZQ_RSBufferOverflow when
 * it does not fit) and connects. completion(tag, status, response,
 * headers) runs once the response head is in, or with the failure. */
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestPerform(ZQ_Res_Handle handle, ZQ_Engine_HTTPRequestCompletion completion,
                                          void *tag);
/* Appends body bytes behind the head between the perform and the
 * connect's completion, adding them to the content's length (the head
 * keeps the Content-Length set before the perform). The text is
 * converted to the content's charset, '?' for characters it lacks
 * (ZQ_RSInvalidCharset without one). ZQ_RSBufferOverflow when they do not
 * fit; ZQ_RSWrongState at another moment. */
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestWriteText(ZQ_Res_Handle handle, uint32_t chars, const ZQ_WCHAR *text);
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestWriteData(ZQ_Res_Handle handle, uint32_t size, const void *data);
/* Body bytes once the response head is in: completion(tag, status, bytes)
 * through the task ring or from the transport's completion; 0 bytes: the
 * body has ended. */
ZQ_API ZQ_RS ZQ_Engine_HTTPResponseRead(ZQ_Res_Handle handle, uint32_t size, void *buffer,
                                        ZQ_Engine_CommandReadCompletion completion, void *tag);
/* Closes the connection and frees the record. */
ZQ_API ZQ_RS ZQ_Engine_HTTPRequestFinish(ZQ_Res_Handle handle);

ZQ_END_C

#endif
