/* The engine-internal side of zq_profile.h: what the engine's own components
 * share and modules never see. */
#ifndef PROFILE_INTERNAL_H
#define PROFILE_INTERNAL_H

#include "zq_profile.h"

ZQ_BEGIN_C

/* Start creates resource type 56, stop destroys it (with a registration
 * still present). A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_ProfileLibStart(void);
ZQ_RS _ZQ_Engine_ProfileLibStop(void);

ZQ_END_C

#endif
