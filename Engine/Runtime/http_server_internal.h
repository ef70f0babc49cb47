/* The engine-internal side of zq_http_server.h: what the engine's own components
 * share and modules never see. */
#ifndef HTTP_SERVER_INTERNAL_H
#define HTTP_SERVER_INTERNAL_H

#include "zq_http_server.h"

ZQ_BEGIN_C

/* Component routines: after the command layer, before the shared files. A
 * second start or stop does nothing. */
ZQ_RS _ZQ_Engine_HTTPLibStart(void);
ZQ_RS _ZQ_Engine_HTTPLibStop(void);

/* For the HTTP client: whether the server component runs, its list of
 * client records, the receive time-out of every connection, and the close
 * notification that marks a connection disconnected. */
ZQ_BOOL _ZQ_Engine_HTTPStarted(void);
ZQ_ListTag *_ZQ_Engine_HTTPClientList(void);
uint32_t _ZQ_Engine_HTTPConnTimeout(void);
void _ZQ_Engine_HTTPConnectionDisconnected(void *tag);
/* Ends a client record (its socket, converter and record). */
void _ZQ_Engine_HTTPClientEnd(ZQ_Engine_HTTPConnection *c);

ZQ_END_C

#endif
