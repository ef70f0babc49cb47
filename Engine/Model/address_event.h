/* The system event that tells every user of a new outward IP address (the
 * report behind the runtime's IP-address monitor, registered as its hook
 * by the engine's top). */
#ifndef ADDRESS_EVENT_H
#define ADDRESS_EVENT_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Submits to every user a system event (journal type 8) with an empty
 * message; its subject and originator are the English texts 0 (with the
 * address) and 1 of owner 0, "New IP address" and "System" without them.
 * The message creation's or the submission's status. */
ZQ_RS _ZQ_Engine_EventAddressReport(const char *address);

ZQ_END_C

#endif
