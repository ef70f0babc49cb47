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

ZQ_END_C

#endif
