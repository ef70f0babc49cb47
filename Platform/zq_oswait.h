/* The dispatcher's wait: events, a message queue with window procedures and
 * descriptors with callbacks, in one wait.
 *
 * ZQ_OS_Wait waits for any of the given events or for input (a queued
 * message or a ready descriptor). When several are ready the lowest event
 * wins, and input counts only when no event is set. A chosen auto-reset event
 * is taken (cleared); the others stay set for the next wait.
 *
 * Messages are posted to windows: a window is a procedure with a context.
 * Posting is allowed from any thread; the queue, the windows and the
 * descriptors otherwise belong to the dispatcher thread. Descriptors (the
 * sockets of the TCP layer) are watched for the poll(2) events asked for
 * (through epoll: POLLIN, POLLOUT, POLLRDHUP...; POLLERR and POLLHUP are
 * always reported); their callbacks run on the dispatcher inside
 * ZQ_OS_MessagesDispatch, before the queued messages. */
#ifndef ZQ_OSWAIT_H
#define ZQ_OSWAIT_H

#include "zq_defs.h"
#include "zq_osevent.h"

ZQ_BEGIN_C

/* Results of ZQ_OS_Wait besides an event's index (0 and up). */
#define ZQ_OS_WAIT_TIMEOUT (-1)
#define ZQ_OS_WAIT_INPUT (-2)
#define ZQ_OS_WAIT_ALERTED (-3)
#define ZQ_OS_WAIT_FAILED (-4)

/* Most events one wait takes. */
#define ZQ_OS_WAIT_MAX_EVENTS 64

/* Message numbers (the values of the Windows messages they stand for). */
#define ZQ_WM_QUERYENDSESSION 0x0011u
#define ZQ_WM_QUIT 0x0012u
#define ZQ_WM_ENDSESSION 0x0016u
#define ZQ_WM_POWERBROADCAST 0x0218u
#define ZQ_WM_USER 0x0400u
/* wParam of ZQ_WM_POWERBROADCAST. */
#define ZQ_PBT_APMSUSPEND 4u
#define ZQ_PBT_APMRESUMESUSPEND 7u

typedef struct ZQ_OS_Window ZQ_OS_Window;

/* Window procedure: runs on the dispatcher for each message of its window. */
typedef intptr_t (*ZQ_OS_WindowProc)(ZQ_OS_Window *window, void *context, uint32_t msg,
                                     uintptr_t wParam, intptr_t lParam);

/* Descriptor callback: revents as poll(2) reports them. */
typedef void (*ZQ_OS_FdCallback)(void *context, int fd, uint32_t revents);

/* Waits at most timeoutMs milliseconds (-1: no limit) for one of the count
 * events (at most ZQ_OS_WAIT_MAX_EVENTS) or for input. Returns the event's
 * index, ZQ_OS_WAIT_INPUT, ZQ_OS_WAIT_TIMEOUT, ZQ_OS_WAIT_ALERTED (a signal
 * interrupted the wait) or ZQ_OS_WAIT_FAILED. */
ZQ_API int ZQ_OS_Wait(ZQ_OS_Event *const *events, uint32_t count, int32_t timeoutMs);
/* The same wait, at most timeoutMicros microseconds (-1: no limit): it ends
 * when that time is up, not at the next whole millisecond. */
ZQ_API int ZQ_OS_WaitMicros(ZQ_OS_Event *const *events, uint32_t count, int64_t timeoutMicros);

/* Runs the callbacks of the ready descriptors, then every queued message
 * through its window procedure. ZQ_RSInternalInconsistency when a ZQ_WM_QUIT
 * message is taken (the messages behind it stay queued). */
ZQ_API ZQ_RS ZQ_OS_MessagesDispatch(void);

/* Creates a window whose messages go to proc(window, context, ...). */
ZQ_API ZQ_RS ZQ_OS_WindowCreate(ZQ_OS_WindowProc proc, void *context, ZQ_OS_Window **window);
/* Destroys a window; its queued messages are dropped. NULL is ignored. */
ZQ_API void ZQ_OS_WindowDestroy(ZQ_OS_Window *window);
/* The default answer to a message a window procedure does not handle. */
ZQ_API intptr_t ZQ_OS_WindowDefaultProc(ZQ_OS_Window *window, uint32_t msg, uintptr_t wParam,
                                        intptr_t lParam);
/* Queues a message for a window; any thread. A NULL window is allowed only
 * for ZQ_WM_QUIT. */
ZQ_API ZQ_RS ZQ_OS_MessagePost(ZQ_OS_Window *window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
/* Drops the queued messages msg of window whose wParam is wParam (the
 * notifications of a socket that is being closed); returns how many. */
ZQ_API uint32_t ZQ_OS_MessagesRemove(ZQ_OS_Window *window, uint32_t msg, uintptr_t wParam);

/* Watches fd for the poll(2) events in `events` (POLLIN, POLLOUT...).
 * ZQ_RSAlreadyExists when fd is watched already. */
ZQ_API ZQ_RS ZQ_OS_FdRegister(int fd, uint32_t events, ZQ_OS_FdCallback callback, void *context);
/* Changes the events watched for fd; 0 keeps it registered but silent. */
ZQ_API ZQ_RS ZQ_OS_FdModify(int fd, uint32_t events);
/* Stops watching fd; ZQ_RSNotFound when it is not watched. */
ZQ_API ZQ_RS ZQ_OS_FdUnregister(int fd);
/* The same for a descriptor that the caller closes right after (before the
 * next wait): the system drops a closed descriptor from the wait itself, so
 * it is not told. */
ZQ_API ZQ_RS ZQ_OS_FdForget(int fd);

/* Drops every queued message and descriptor registration (engine stop). */
ZQ_API void ZQ_OS_WaitReset(void);

ZQ_END_C

#endif
