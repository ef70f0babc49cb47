/* The serial component inside the engine. */
#ifndef COM_INTERNAL_H
#define COM_INTERNAL_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Longest connection or line name + 1. */
#define ZQ_ENGINE_COM_NAME_MAX 260

ZQ_RS _ZQ_Engine_ComLibStart(void);
ZQ_RS _ZQ_Engine_ComLibStop(void);
/* Removes a line as if its device had gone (its connections are told and
 * closed; the modem manager forgets it). ZQ_RSNotFound for an unknown
 * name. */
ZQ_RS _ZQ_Engine_ComLineRemoved(const char *name);

ZQ_END_C

#endif
