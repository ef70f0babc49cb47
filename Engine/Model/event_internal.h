/* The engine-internal side of zq_event.h: what the engine's own components
 * share and modules never see. */
#ifndef EVENT_INTERNAL_H
#define EVENT_INTERNAL_H

#include "zq_event.h"

ZQ_BEGIN_C

/* Start creates the user table and the resource types 8, 6, 7 and 5, reads
 * the session expiry and connects the account signalling and the filing of
 * incidents; stop undoes it. A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_EventLibStart(void);
ZQ_RS _ZQ_Engine_EventLibStop(void);

ZQ_END_C

#endif
