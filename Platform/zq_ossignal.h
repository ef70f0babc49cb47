/* C signals and console control events, turned into events of the wait.
 *
 * No engine code runs inside a signal handler. A caught signal only marks
 * its number and sets the signal event; the dispatcher takes the marks later.
 * The console signals SIGINT (Ctrl-C), SIGQUIT (Ctrl-Break), SIGHUP (console
 * closed) and SIGTERM (system shut-down) go, while a console control handler
 * is installed, to that handler instead: it runs on a thread of this layer
 * (never on the dispatcher), as console handlers do on Windows. */
#ifndef ZQ_OSSIGNAL_H
#define ZQ_OSSIGNAL_H

#include "zq_defs.h"
#include "zq_osevent.h"

ZQ_BEGIN_C

/* Console control types. */
#define ZQ_CTRL_C_EVENT 0u
#define ZQ_CTRL_BREAK_EVENT 1u
#define ZQ_CTRL_CLOSE_EVENT 2u
#define ZQ_CTRL_LOGOFF_EVENT 5u
#define ZQ_CTRL_SHUTDOWN_EVENT 6u

/* Handler of console control events: TRUE when it handled the event. When no
 * handler does, the signal's default action ends the process. */
typedef ZQ_BOOL (*ZQ_OS_ConsoleCtrlHandler)(uint32_t ctrlType);

/* The event that every caught signal sets (NULL: only mark). */
ZQ_API void ZQ_OS_SignalEventSet(ZQ_OS_Event *event);
/* Catches signr: from now on its arrival marks it and sets the signal event.
 * ZQ_RSBadSignal when the system refuses the number. */
ZQ_API ZQ_RS ZQ_OS_SignalCatch(int signr);
/* TRUE when signr arrived since the last call (and clears the mark). */
ZQ_API ZQ_BOOL ZQ_OS_SignalTake(int signr);
/* Gives every caught signal its former disposition back and clears the
 * marks. */
ZQ_API void ZQ_OS_SignalRestoreAll(void);

/* Installs a console control handler; handlers added later are asked
 * first. ZQ_RSAlreadyExists when it is installed already. */
ZQ_API ZQ_RS ZQ_OS_ConsoleCtrlHandlerAdd(ZQ_OS_ConsoleCtrlHandler handler);
/* Removes it; when none is left the console signals get back their former
 * disposition (or the engine's catch). ZQ_RSNotFound when not installed. No
 * call of the handler is in progress once this returns. */
ZQ_API ZQ_RS ZQ_OS_ConsoleCtrlHandlerRemove(ZQ_OS_ConsoleCtrlHandler handler);

ZQ_END_C

#endif
