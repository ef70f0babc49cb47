/* The engine-internal side of zq_queue.h: what the engine's own components
 * share and modules never see. */
#ifndef QUEUE_INTERNAL_H
#define QUEUE_INTERNAL_H

#include "zq_queue.h"

ZQ_BEGIN_C

/* Start creates the timer table and the resource types, reads
 * "/engine/notifications/session_expiry_secs" and
 * "/engine/notifications/notify_delay_minimum_secs" and hooks the queue
 * timers into account changes; stop undoes it all. */
ZQ_RS _ZQ_Engine_QueueLibStart(void);
ZQ_RS _ZQ_Engine_QueueLibStop(void);

ZQ_END_C

#endif
