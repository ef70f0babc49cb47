/* The TLS component inside the engine (not exported). */
#ifndef SSL_INTERNAL_H
#define SSL_INTERNAL_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Start and stop of the component, in the engine's fixed order (after
 * TCP). The keys "/engine/ssl/..." are read at the start. */
ZQ_RS _ZQ_Engine_SSLLibStart(void);
ZQ_RS _ZQ_Engine_SSLLibStop(void);

ZQ_END_C

#endif
