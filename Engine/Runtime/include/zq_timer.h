/* One-shot timers of the dispatcher, and the dispatcher's clock. */
#ifndef ZQ_TIMER_H
#define ZQ_TIMER_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

typedef void (*ZQ_Engine_TimerRoutine)(void *timerTag);

/* Calls timerRtn(timerTag) once, as a task, secs seconds and msecs
 * MICROseconds (0 to 999999) from now. A zero interval queues the task at
 * once. ZQ_RSBadTimestamp for a bad interval. */
ZQ_API ZQ_RS ZQ_Engine_TimerCreate(int32_t secs, int32_t msecs, ZQ_Engine_TimerRoutine timerRtn, void *timerTag,
                                   ZQ_Res_Handle *timerHandle);
/* Cancels a timer: a waiting one is removed (and *timerHandle cleared), a
 * due one is silenced. ZQ_RSNotFound once the timer has run. */
ZQ_API ZQ_RS ZQ_Engine_TimerDestroy(ZQ_Res_Handle *timerHandle);
/* Moves every due timer into the task ring; the ring's status when full. */
ZQ_API ZQ_RS ZQ_Engine_TimerDispatch(void);
/* Milliseconds until the earliest timer is due (+1), -1 without timers. */
ZQ_API ZQ_RS ZQ_Engine_TimeoutValueGet(int32_t *timeout);

/* The dispatcher's clock is CLOCK_MONOTONIC. A virtual clock (for tests)
 * stands still while code runs: a wait that would sleep until a timer
 * returns at once when nothing else is ready, and the clock jumps to the
 * end of that wait. Switching it on starts it at the real clock's reading. */
ZQ_API void ZQ_Engine_ClockVirtual(ZQ_BOOL on);
/* Moves the virtual clock forward (no effect on the real clock). */
ZQ_API void ZQ_Engine_ClockAdvance(int32_t secs, int32_t msecs);
/* The dispatcher's time; returns now. */
ZQ_API ZQ_Time *ZQ_Engine_ClockNow(ZQ_Time *now);
/* The wall time (UTC, as ZQ_Time_Now) by which due times are kept; while
 * the virtual clock runs it moves with it from the wall time at which the
 * virtual clock was switched on. Returns now. */
ZQ_API ZQ_Time *ZQ_Engine_ClockWall(ZQ_Time *now);

ZQ_END_C

#endif
