/* The dispatcher's event wait, engine signal handlers and the power and
 * session notifications. */
#ifndef ZQ_IO_H
#define ZQ_IO_H

#include "zq_defs.h"
#include "zq_osevent.h"

ZQ_BEGIN_C

/* Most registered events. */
#define ZQ_ENGINE_MAX_IOS 61
/* Signal numbers an engine handler may take: 0 to 22. */
#define ZQ_ENGINE_SIGNALS 23

/* Notification types of ZQ_Engine_SuspendRegister. */
#define ZQ_ENGINE_SUSPEND_SUSPEND 1u
#define ZQ_ENGINE_SUSPEND_LOGOFF 2u
#define ZQ_ENGINE_SUSPEND_SHUTDOWN 4u

typedef void (*ZQ_Engine_IOCompletionFunc)(void *ioTag);
typedef void (*ZQ_Engine_SignalHandler)(int32_t signalNumber, void *signalTag);
typedef void (*ZQ_Engine_SuspendFunc)(void *tag, uint32_t notification);
/* Readiness of a registered descriptor: the poll(2) events that are ready
 * (POLLIN, POLLOUT...; POLLERR and POLLHUP always count). */
typedef void (*ZQ_Engine_FdCompletionFunc)(void *tag, int fd, uint32_t events);

/* Runs completionFunc(ioTag) on the dispatcher whenever hEvent is set; the
 * caller keeps owning the event. */
ZQ_API ZQ_RS ZQ_Engine_IORegister_NT(ZQ_OS_Event *hEvent, ZQ_Engine_IOCompletionFunc completionFunc, void *ioTag);
/* Creates an auto-reset event for one operation: when it is set the
 * registration ends, completionFunc(ioTag) runs once and the event is
 * closed. */
ZQ_API ZQ_RS ZQ_Engine_IOPrepare_NT(ZQ_Engine_IOCompletionFunc completionFunc, void *ioTag, ZQ_OS_Event **ioId);
/* Removes the registration of hEvent without its completion (closing a
 * one-shot event). */
ZQ_API ZQ_RS ZQ_Engine_IOAbandon_NT(ZQ_OS_Event *hEvent);
/* Descriptors of a component's own (a serial port, a library's descriptor,
 * a wake-up pipe) in the dispatcher's wait: completion(tag, fd, ready)
 * runs on the dispatcher whenever fd is ready for one of the poll(2)
 * events asked for, as long as it stays ready (level-triggered). They do not
 * count against ZQ_ENGINE_MAX_IOS. ZQ_RSAlreadyExists when fd is registered
 * already, ZQ_RSInvalidParameter for a negative fd or no completion. */
ZQ_API ZQ_RS ZQ_Engine_FdRegister(int fd, uint32_t events, ZQ_Engine_FdCompletionFunc completion, void *tag);
/* Changes the events watched (0: registered but silent). ZQ_RSNotFound. */
ZQ_API ZQ_RS ZQ_Engine_FdModify(int fd, uint32_t events);
/* Ends the registration; call it before closing fd. ZQ_RSNotFound. */
ZQ_API ZQ_RS ZQ_Engine_FdDeregister(int fd);
/* One wait of the dispatcher: at most timeout milliseconds (-1: no limit);
 * *checkTimers is 1 when it timed out. */
ZQ_API ZQ_RS ZQ_Engine_IOWait(int32_t *checkTimers, int32_t timeout);
/* Catches C signal signal_number for the engine. */
ZQ_API ZQ_RS ZQ_Engine_IOSignalHandlerSet(int32_t signal_number);

/* Runs signalHandler(signalNr, signalTag) on the dispatcher whenever the C
 * signal arrives. ZQ_RSBadSignal for numbers from 23 up or refused ones. */
ZQ_API ZQ_RS ZQ_Engine_SignalHandlerCreate(int32_t signalNr, ZQ_Engine_SignalHandler signalHandler, void *signalTag,
                                           ZQ_Res_Handle *signalHandle);
ZQ_API ZQ_RS ZQ_Engine_SignalHandlerDestroy(ZQ_Res_Handle *signalHandle);
/* Calls every handler of signalNr in creation order. */
ZQ_API ZQ_RS ZQ_Engine_SignalRaised(int32_t signalNr);

/* Registers func(tag, notification) for the notification bits in type;
 * ZQ_RSAlreadyExists when func is registered. */
ZQ_API ZQ_RS ZQ_Engine_SuspendRegister(uint32_t type, ZQ_Engine_SuspendFunc func, void *tag);
ZQ_API ZQ_RS ZQ_Engine_SuspendDeregister(ZQ_Engine_SuspendFunc func);
/* Calls every registration whose mask shares a bit with type. */
ZQ_API ZQ_RS ZQ_Engine_SuspendNotifyAll(uint32_t type);

ZQ_END_C

#endif
