/* The SMS provider registry inside the engine. */
#ifndef SMS_PROVIDER_INTERNAL_H
#define SMS_PROVIDER_INTERNAL_H

#include "zq_defs.h"

ZQ_BEGIN_C

ZQ_RS _ZQ_Engine_SMSLibStart(void);
ZQ_RS _ZQ_Engine_SMSLibStop(void);

ZQ_END_C

#endif
