/* The engine-internal side of zq_user.h: what the engine's own components
 * share and modules never see. */
#ifndef USER_INTERNAL_H
#define USER_INTERNAL_H

#include "zq_user.h"

ZQ_BEGIN_C

/* Component routines: start creates the resource types 35, 36 and 37, stop
 * destroys 37, 36 and 35. A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_UserLibStart(void);
ZQ_RS _ZQ_Engine_UserLibStop(void);

/* Prefix routing shared with the contact stores. Copies a registration
 * prefix (NULL: empty) into prefix[ZQ_ENGINE_HANDLER_PREFIX_MAX + 1] and
 * its length into *length; ZQ_RSInvalidParameter when it is too long. */
ZQ_RS _ZQ_Engine_HandlerPrefixSet(const ZQ_WCHAR *given, ZQ_WCHAR *prefix, uint32_t *length);

ZQ_END_C

#endif
