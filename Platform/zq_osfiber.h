/* Fibers: execution contexts with stacks of their own on one OS thread.
 *
 * Each fiber runs on an mmap'ed stack with a 64 KiB guard below it; stacks of
 * ended fibers are kept in a small pool for the next fiber of the same size.
 * Switches are explicit (ucontext) and annotated for AddressSanitizer. The
 * OS thread itself is a fiber too (ZQ_OS_FiberOfThread). */
#ifndef ZQ_OSFIBER_H
#define ZQ_OSFIBER_H

#include "zq_defs.h"

ZQ_BEGIN_C

typedef struct ZQ_OS_Fiber ZQ_OS_Fiber;

/* A fiber's start routine. It must not return: it ends with
 * ZQ_OS_FiberExit. */
typedef void (*ZQ_OS_FiberEntry)(void *arg);

/* The fiber of the calling OS thread (made on first use). */
ZQ_API ZQ_OS_Fiber *ZQ_OS_FiberOfThread(void);
/* The fiber running now. */
ZQ_API ZQ_OS_Fiber *ZQ_OS_FiberCurrent(void);
/* Makes a fiber that will run entry(arg) on a stack of at least stackSize
 * bytes (rounded up to whole pages); it starts at the first switch to it.
 * ZQ_RSOutOfMemory when no stack can be mapped. */
ZQ_API ZQ_RS ZQ_OS_FiberCreate(size_t stackSize, ZQ_OS_FiberEntry entry, void *arg, ZQ_OS_Fiber **fiber);
/* Suspends the current fiber and continues `to`. Returns when some fiber
 * switches back. */
ZQ_API void ZQ_OS_FiberSwitch(ZQ_OS_Fiber *to);
/* Ends the current fiber and continues `to`; never returns. The ended fiber
 * is then deleted by whoever runs next. */
ZQ_API void ZQ_OS_FiberExit(ZQ_OS_Fiber *to) __attribute__((noreturn));
/* Deletes a fiber that has ended or never ran (not the thread's own, not
 * the current one); its stack goes back to the pool. NULL is ignored. */
ZQ_API void ZQ_OS_FiberDelete(ZQ_OS_Fiber *fiber);
/* The usable stack of a fiber: [*low, *high). */
ZQ_API void ZQ_OS_FiberStack(const ZQ_OS_Fiber *fiber, void **low, void **high);
/* Unmaps the pooled stacks. */
ZQ_API void ZQ_OS_FiberPoolTrim(void);

ZQ_END_C

#endif
