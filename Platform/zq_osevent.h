/* Events of the dispatcher's wait: an eventfd with the reset meaning of a
 * Windows event.
 *
 * An auto-reset event stays set until one wait takes it; a manual-reset event
 * stays set until it is reset. Setting is allowed from any thread and from a
 * signal handler (it is one write(2)); everything else belongs to the thread
 * that waits. */
#ifndef ZQ_OSEVENT_H
#define ZQ_OSEVENT_H

#include "zq_defs.h"

ZQ_BEGIN_C

typedef struct ZQ_OS_Event ZQ_OS_Event;

/* Creates an event; ZQ_RSOSCallFailed when the system refuses. */
ZQ_API ZQ_RS ZQ_OS_EventCreate(ZQ_BOOL manualReset, ZQ_BOOL initialState, ZQ_OS_Event **event);
/* Closes the event (NULL is ignored). */
ZQ_API void ZQ_OS_EventClose(ZQ_OS_Event *event);
/* Sets the event; safe on any thread and inside a signal handler. */
ZQ_API ZQ_RS ZQ_OS_EventSet(ZQ_OS_Event *event);
/* Clears the event. */
ZQ_API ZQ_RS ZQ_OS_EventReset(ZQ_OS_Event *event);
/* TRUE when the event is set (does not take it). */
ZQ_API ZQ_BOOL ZQ_OS_EventIsSet(const ZQ_OS_Event *event);
/* TRUE for a manual-reset event. */
ZQ_API ZQ_BOOL ZQ_OS_EventManualReset(const ZQ_OS_Event *event);
/* The descriptor that becomes readable while the event is set. */
ZQ_API int ZQ_OS_EventFd(const ZQ_OS_Event *event);
/* Takes a set auto-reset event (clears it) and answers TRUE; a set manual
 * event answers TRUE and stays set; FALSE when the event is not set. Used by
 * the wait once it has chosen the event. */
ZQ_API ZQ_BOOL ZQ_OS_EventTake(ZQ_OS_Event *event);

ZQ_END_C

#endif
