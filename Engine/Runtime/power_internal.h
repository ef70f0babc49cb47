/* The source of power events on Linux: systemd-logind's PrepareForSleep
 * signal, read from the system bus through sd-bus.
 *
 * PrepareForSleep(true) (the machine is about to sleep) is posted to the
 * suspend window as the power message of a suspend, PrepareForSleep(false)
 * (it woke up) as that of a resume, so the window procedure does what it
 * does for them (alerts 81 and 82, the suspend notification). The bus is
 * the one "/engine/power/bus_address" names (a D-Bus address; empty, the
 * default: the system bus). Its descriptor sits in the dispatcher's wait.
 * Without a bus, or when it refuses the match or goes away, the engine
 * runs on without power events and says so once per start (alert 83 of
 * module "Process", level 2). Dispatcher thread only. */
#ifndef POWER_INTERNAL_H
#define POWER_INTERNAL_H

#include "zq_defs.h"
#include "zq_oswait.h"

ZQ_BEGIN_C

/* Connects and asks for the signal; power messages go to window. A start
 * without a bus still succeeds. */
void _ZQ_Engine_PowerStart(ZQ_OS_Window *window);
void _ZQ_Engine_PowerStop(void);
/* TRUE once the bus has taken the match: signals sent from then on come. */
ZQ_BOOL _ZQ_Engine_PowerWatched(void);

ZQ_END_C

#endif
