/* The engine-internal side of zq_rule_store.h: what the engine's own components
 * share and modules never see. */
#ifndef RULE_INTERNAL_H
#define RULE_INTERNAL_H

#include "zq_rule_store.h"

ZQ_BEGIN_C

/* Start creates the resource types and the cache's user table; stop empties
 * the cache and destroys them. */
ZQ_RS _ZQ_Engine_RuleLibStart(void);
ZQ_RS _ZQ_Engine_RuleLibStop(void);

ZQ_END_C

#endif
