/*
 * Builds manual-reset and auto-reset events on a Linux eventfd: a counter above zero means set,
 * and reading it clears it. Setting adds to the counter, while resetting and taking an auto-reset
 * event share the same read. The descriptor never blocks, so an event that is not set shows up as
 * EAGAIN.
 */
#include "zq_osevent.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "oswait_internal.h"
#include "zq_status.h"

struct ZQ_OS_Event {
    int fd;
    bool manual;
};

ZQ_RS ZQ_OS_EventCreate(ZQ_BOOL manualReset, ZQ_BOOL initialState, ZQ_OS_Event **event)
{
    if (event == nullptr)
        return ZQ_RSInvalidParameter;
    *event = nullptr;
    int fd = eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return ZQ_RSOSCallFailed;
    ZQ_OS_Event *ev = new (std::nothrow) ZQ_OS_Event{fd, manualReset != FALSE};
    if (ev == nullptr) {
        close(fd);
        return ZQ_RSOutOfMemory;
    }
    *event = ev;
    return ZQ_RSNoError;
}

void ZQ_OS_EventClose(ZQ_OS_Event *event)
{
    if (event == nullptr)
        return;
    // Must come before close, after which the kernel may give the same number to another file.
    zqOsWaitForgetEvent(event->fd);
    close(event->fd);
    delete event;
}

ZQ_RS ZQ_OS_EventSet(ZQ_OS_Event *event)
{
    uint64_t one = 1;
    /* The counter only saturates after 2^64-2 sets; EAGAIN then still means set. */
    ssize_t n;
    do {
        n = write(event->fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    return n == sizeof one || errno == EAGAIN ? ZQ_RSNoError : ZQ_RSOSCallFailed;
}

// One read returns the whole counter and zeroes it, so three sets in a row are consumed as one.
// False with EAGAIN means it was already zero.
static bool drain(int fd)
{
    uint64_t value;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == sizeof value;
}

ZQ_RS ZQ_OS_EventReset(ZQ_OS_Event *event)
{
    if (!drain(event->fd) && errno != EAGAIN)
        return ZQ_RSOSCallFailed;
    return ZQ_RSNoError;
}

// Polls with no timeout and does not read, so the event keeps its state.
ZQ_BOOL ZQ_OS_EventIsSet(const ZQ_OS_Event *event)
{
    struct pollfd p = {event->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) ? TRUE : FALSE;
}

ZQ_BOOL ZQ_OS_EventManualReset(const ZQ_OS_Event *event)
{
    return event->manual ? TRUE : FALSE;
}

int ZQ_OS_EventFd(const ZQ_OS_Event *event)
{
    return event->fd;
}

// A manual event stays set for others. For an auto-reset event the read tests and clears in one
// step, so of several threads only one gets it.
ZQ_BOOL ZQ_OS_EventTake(ZQ_OS_Event *event)
{
    if (event->manual)
        return ZQ_OS_EventIsSet(event);
    return drain(event->fd) ? TRUE : FALSE;
}
