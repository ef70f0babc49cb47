/* The engine-internal side of zq_table.h: what the engine's own components
 * share and modules never see. */
#ifndef TABLE_INTERNAL_H
#define TABLE_INTERNAL_H

#include "zq_table.h"

ZQ_BEGIN_C

/* TRUE while a transaction is open. */
ZQ_BOOL _ZQ_Engine_TableInTransaction(void);
/* Called at the end of every outermost transaction: stands is TRUE when
 * its writes stand (committed, or written at once by a back-end without
 * transactions), FALSE when they were dropped. */
typedef void (*ZQ_Engine_TableEndHook)(ZQ_BOOL stands);
/* At most one hook per component; ZQ_RSTooMany when every place is taken. */
ZQ_RS _ZQ_Engine_TableEndHookAdd(ZQ_Engine_TableEndHook hook);
void _ZQ_Engine_TableEndHookRemove(ZQ_Engine_TableEndHook hook);
/* Drops the transaction state and the registration; running tells whether
 * the table component is started (start: TRUE, stop: FALSE). */
void _ZQ_Engine_TableTransactionReset(ZQ_BOOL running);

/* Component routines: start creates the resource type and an empty
 * registry, stop destroys them. A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_TableLibStart(void);
ZQ_RS _ZQ_Engine_TableLibStop(void);
ZQ_RS _ZQ_Engine_DeviceLibStart(void);
ZQ_RS _ZQ_Engine_DeviceLibStop(void);
ZQ_RS _ZQ_Engine_JournalLibStart(void);
ZQ_RS _ZQ_Engine_JournalLibStop(void);

ZQ_END_C

#endif
