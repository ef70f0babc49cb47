/* The engine-internal side of zq_command.h: what the engine's own components
 * share and modules never see. */
#ifndef COMMAND_INTERNAL_H
#define COMMAND_INTERNAL_H

#include "zq_command.h"

ZQ_BEGIN_C

/* Component routines. A second start or stop does nothing. The shared
 * files start after the HTTP server and stop before it. */
ZQ_RS _ZQ_Engine_CommandLibStart(void);
ZQ_RS _ZQ_Engine_CommandLibStop(void);
ZQ_RS _ZQ_Engine_SharedLibStart(void);
ZQ_RS _ZQ_Engine_SharedLibStop(void);

ZQ_END_C

#endif
