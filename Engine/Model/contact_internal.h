/* The engine-internal side of zq_contact.h: what the engine's own components
 * share and modules never see. */
#ifndef CONTACT_INTERNAL_H
#define CONTACT_INTERNAL_H

#include "zq_contact.h"

ZQ_BEGIN_C

/* Start creates the resource types 39 and 40, stop destroys 40 and 39. A
 * second start or stop does nothing. */
ZQ_RS _ZQ_Engine_ContactLibStart(void);
ZQ_RS _ZQ_Engine_ContactLibStop(void);

ZQ_END_C

#endif
