/* The engine-internal side of zq_table.h: what the engine's own components
 * share and modules never see. */
#ifndef TABLE_INTERNAL_H
#define TABLE_INTERNAL_H

#include "zq_table.h"

ZQ_BEGIN_C

/* TRUE while a transaction is open. */
ZQ_BOOL _ZQ_Engine_TableInTransaction(void);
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
