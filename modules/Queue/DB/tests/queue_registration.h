/* The queue store's registration as the tests see it.
 *
 * A test program that loads the queue store links queue_registration.cpp and
 * exports its symbols: its ZQ_Engine_QueueHandlerAdd and
 * ZQ_Engine_QueueHandlerRemove are the ones the module binds to. They keep
 * the function table the store registers, so the tests call the store's
 * find, query and release directly, and hand the call on to the engine
 * library's own registration when the library has one. */
#ifndef QUEUE_REGISTRATION_H
#define QUEUE_REGISTRATION_H

#include "zq_queue.h"

namespace queue_registration {

/* The function table the store registered; every slot NULL while none
 * is registered. */
const ZQ_Engine_QueueFunctions &functions();

}  // namespace queue_registration

#endif
