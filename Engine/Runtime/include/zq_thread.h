/* Cooperative engine threads and semaphores.
 *
 * An engine thread runs on the dispatcher thread, on a stack of its own, and
 * gives way only when it waits on a semaphore with no count. The dispatcher
 * itself (the main thread, id 0) never waits. */
#ifndef ZQ_THREAD_H
#define ZQ_THREAD_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Fewest stack bytes that must be left below the caller at a wait: script
 * frames may sit between a thread's entry and its wait, so what counts is
 * the room left above the stack's guard, not the depth used. */
#define ZQ_ENGINE_THREAD_WAIT_STACK_MARGIN (64u * 1024u)
/* Default stack of a thread (threads that run scripts need about 1 MiB);
 * the setting "/engine/threads/stack_size" (bytes) overrides it at start. */
#define ZQ_ENGINE_THREAD_STACK_DEFAULT (1024u * 1024u)
/* Smallest stack a thread may be given. */
#define ZQ_ENGINE_THREAD_STACK_MIN (64u * 1024u)

typedef void (*ZQ_Engine_ThreadRoutine)(void *tag);

/* Free slot of a thread for its own code. */
typedef struct ZQ_Engine_ThreadStorage {
    void *placeHolder;
} ZQ_Engine_ThreadStorage;

/* Called on every switch into a thread (the main thread included) with its
 * id and its stack [stackLow, stackHigh); a script engine sets its stack
 * limit from it. */
typedef void (*ZQ_Engine_ThreadSwitchHook)(void *context, uint32_t threadId, void *stackLow, void *stackHigh);

/* Creates a thread that runs start(tag) as a task after the tasks queued
 * now; *tid receives its id (1, 2, 3 ...). */
ZQ_API ZQ_RS ZQ_Engine_ThreadCreate(ZQ_Engine_ThreadRoutine start, void *tag, uint32_t *tid);
/* Suspends the calling thread for secs seconds and msecs MICROseconds. */
ZQ_API ZQ_RS ZQ_Engine_ThreadSleep(int32_t secs, int32_t msecs);
/* Timer routine of a sleep: posts the sleep's semaphore. */
ZQ_API void ZQ_Engine_ThreadWake(void *tag);
/* Id of the running thread (0 for the main thread). */
ZQ_API uint32_t ZQ_Engine_ThreadSelf(void);
ZQ_API ZQ_BOOL ZQ_Engine_ThreadEqual(uint32_t tid1, uint32_t tid2);
/* The storage slot of the running thread. */
ZQ_API ZQ_Engine_ThreadStorage *ZQ_Engine_ThreadStorageGet(void);
/* Installs the switch hook (NULL removes it); a new hook is called at once
 * for the running thread. */
ZQ_API void ZQ_Engine_ThreadSwitchHookSet(ZQ_Engine_ThreadSwitchHook hook, void *context);
/* Stack size of threads created from now on; ZQ_RSInvalidParameter below
 * ZQ_ENGINE_THREAD_STACK_MIN. */
ZQ_API ZQ_RS ZQ_Engine_ThreadStackSizeSet(uint32_t bytes);

/* A semaphore with count 0. */
ZQ_API ZQ_RS ZQ_Engine_SemaphoreCreate(ZQ_Res_Handle *semHandle);
/* Destroys an idle semaphore and clears *semHandle; ZQ_RSInUse while it
 * has a count or a waiter. */
ZQ_API ZQ_RS ZQ_Engine_SemaphoreDestroy(ZQ_Res_Handle *semHandle);
/* Resumes the first waiter, or counts the post when none waits. The
 * resumption is queued as a completion: a full task ring delays it, never
 * refuses it. */
ZQ_API ZQ_RS ZQ_Engine_SemaphorePost(ZQ_Res_Handle semHandle);
/* Takes a count or suspends the calling thread until a post.
 * ZQ_RSBadThread on the main thread, ZQ_RSStackOverflow when the thread
 * has less than ZQ_ENGINE_THREAD_WAIT_STACK_MARGIN bytes of stack left. */
ZQ_API ZQ_RS ZQ_Engine_SemaphoreWait(ZQ_Res_Handle semHandle);

ZQ_END_C

#endif
