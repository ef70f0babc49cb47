/* The engine-internal side of zq_facade.h: what the engine's own components
 * share and modules never see. */
#ifndef FACADE_INTERNAL_H
#define FACADE_INTERNAL_H

#include "zq_facade.h"

ZQ_BEGIN_C

ZQ_RS _ZQ_Engine_ConfigLibStart(const char *file);
ZQ_RS _ZQ_Engine_ConfigLibStop(void);
void ZQ_Engine_ConfigError(const char *file, int line, int col, const char *msg);
ZQ_RS _ZQ_Engine_LangLibStart(void);
ZQ_RS _ZQ_Engine_LangLibStop(void);
void ZQ_Engine_LangError(const char *file, int line, int col, const char *msg);
ZQ_RS _ZQ_Engine_PrefixLibStart(void);
ZQ_RS _ZQ_Engine_PrefixLibStop(void);
void ZQ_Engine_PrefixError(const char *file, int line, int col, const char *msg);
ZQ_RS _ZQ_Engine_RandomLibStart(void);
ZQ_RS _ZQ_Engine_RandomLibStop(void);

ZQ_END_C

#endif
