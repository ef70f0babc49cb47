/* The dispatcher's wait.
 *
 * Descriptors live in one epoll set that is kept in step lazily: a
 * registration or change only marks the descriptor, and the marks are
 * written to the set right before the set is asked. A descriptor that is
 * registered and closed again within one turn never reaches the system.
 *
 * One wait is one epoll_wait(2) (epoll_pwait2, to the microsecond, when
 * it has a time limit): the set holds the queue's wake-up eventfd
 * and the descriptors of the events given besides the registered
 * descriptors (the events change rarely from wait to wait: one that is no
 * longer given leaves the set, so that it cannot wake a wait that does not
 * ask for it). The ready descriptors the wait found are kept for the
 * dispatch that follows it, which only asks the set again when no wait
 * came before it. The wake-up eventfd is only written by a thread that
 * posts while the dispatcher sleeps: a post on the dispatcher itself just
 * queues, and the next wait finds the queue non-empty. */
#include "zq_oswait.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "oswait_internal.h"
#include "zq_status.h"

struct ZQ_OS_Window {
    ZQ_OS_WindowProc proc;
    void *context;
};

namespace {

struct Message {
    ZQ_OS_Window *window;
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
};

/* The message queue is the only state shared with other threads. */
struct Queue {
    std::mutex lock;
    std::deque<Message> messages;
    ZQ_OS_Event *wake = nullptr;  // written by a post that finds the dispatcher asleep
    bool sleeping = false;        // the dispatcher is (about to be) in poll
    bool wakePending = false;     // wake was written and not read back yet

    Queue() { ZQ_OS_EventCreate(FALSE, FALSE, &wake); }
};

Queue &queue()
{
    static Queue *q = new Queue;  // lives to the end of the process
    return *q;
}

struct FdEntry {
    bool used = false;
    bool inSet = false;   // the epoll set holds it
    bool marked = false;  // on the list of entries to bring in step
    uint32_t events = 0;  // what is asked for
    uint32_t setEvents = 0;  // what the epoll set holds
    uint32_t generation = 0;
    ZQ_OS_FdCallback callback = nullptr;
    void *context = nullptr;
};

/* Dispatcher-only state: descriptors indexed by number. */
std::vector<FdEntry> fds;
std::vector<int> marked;
/* Descriptors the epoll set refused (closed or not pollable): reported as
 * POLLNVAL by the next dispatch, as poll(2) would. */
std::vector<int> refused;
uint32_t fdGeneration = 0;
size_t inSetCount = 0;
int epollFd = -1;

constexpr int kReadyBatch = 128;

/* Keys of the set's entries for event descriptors and the wake-up
 * eventfd: generation 0, which no registered descriptor has. */
uint64_t eventKey(int fd)
{
    return static_cast<uint32_t>(fd);
}

/* Event descriptors in the set; a closing event takes its own out (from
 * any thread), hence the lock. */
std::mutex eventLock;
std::vector<int> eventFds;
int wakeFdInSet = -1;

/* What the last wait found ready among the registered descriptors, for the
 * dispatch after it (harvestValid: no wait or dispatch since). */
std::vector<epoll_event> harvested;
bool harvestValid = false;

FdEntry *findFd(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= fds.size() || !fds[fd].used)
        return nullptr;
    return &fds[fd];
}

void mark(int fd, FdEntry &e)
{
    if (!e.marked) {
        marked.push_back(fd);
        e.marked = true;
    }
}

uint64_t key(int fd, const FdEntry &e)
{
    return static_cast<uint64_t>(e.generation) << 32 | static_cast<uint32_t>(fd);
}

/* The epoll set, made with the first registration and kept from then on. */
bool haveSet()
{
    if (epollFd < 0)
        epollFd = epoll_create1(EPOLL_CLOEXEC);
    return epollFd >= 0;
}

/* Writes the marked registrations to the epoll set. */
bool syncSet()
{
    if (marked.empty())
        return true;
    if (!haveSet())
        return false;
    for (int fd : marked) {
        if (static_cast<size_t>(fd) >= fds.size())
            continue;
        FdEntry &e = fds[fd];
        e.marked = false;
        if (!e.used)
            continue;
        if (e.events == 0) {
            if (e.inSet) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                e.inSet = false;
                inSetCount--;
            }
            continue;
        }
        if (e.inSet && e.setEvents == e.events)
            continue;
        epoll_event ev{};
        ev.events = e.events;
        ev.data.u64 = key(fd, e);
        int rc;
        if (e.inSet) {
            rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        } else {
            rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
            /* A number whose earlier file the set still holds. */
            if (rc != 0 && errno == EEXIST)
                rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
            if (rc == 0) {
                e.inSet = true;
                inSetCount++;
            }
        }
        if (rc == 0) {
            e.setEvents = e.events;
        } else {
            try {
                refused.push_back(fd);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    marked.clear();
    return true;
}

/* Runs the callbacks of the descriptors that are ready now: those the
 * wait before found, else those the set says. */
void runReadyFds()
{
    if (!syncSet())
        return;
    std::vector<epoll_event> ready;
    if (harvestValid) {
        ready.swap(harvested);
        harvestValid = false;
    } else if (epollFd >= 0 && inSetCount > 0) {
        epoll_event batch[kReadyBatch];
        int n;
        do
            n = epoll_wait(epollFd, batch, kReadyBatch, 0);
        while (n < 0 && errno == EINTR);
        for (int i = 0; i < n; i++)
            if (static_cast<uint32_t>(batch[i].data.u64 >> 32) != 0)
                ready.push_back(batch[i]);
    }
    for (const epoll_event &r : ready) {
        int fd = static_cast<int>(static_cast<uint32_t>(r.data.u64));
        uint32_t generation = static_cast<uint32_t>(r.data.u64 >> 32);
        /* An earlier callback may have dropped or replaced this
         * registration. */
        FdEntry *e = findFd(fd);
        if (e == nullptr || e->generation != generation)
            continue;
        e->callback(e->context, fd, r.events & 0xFFFFu);
    }
    /* The vector's room serves the next wait. */
    ready.clear();
    if (harvested.capacity() < ready.capacity())
        harvested.swap(ready);
    while (!refused.empty()) {
        int fd = refused.back();
        refused.pop_back();
        if (FdEntry *e = findFd(fd))
            e->callback(e->context, fd, POLLNVAL);
    }
}

}  // namespace

namespace {

/* Puts the wake-up eventfd and the given events' descriptors into the set
 * and takes out the events no longer given; false when the set refuses
 * one (a closed event: poll(2) would say POLLNVAL). */
bool eventsInSet(const Queue &q, ZQ_OS_Event *const *events, uint32_t count)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    const int wakeFd = ZQ_OS_EventFd(q.wake);
    if (wakeFdInSet != wakeFd) {
        ev.data.u64 = eventKey(wakeFd);
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0 && errno != EEXIST)
            return false;
        wakeFdInSet = wakeFd;
    }
    std::lock_guard<std::mutex> guard(eventLock);
    for (size_t k = 0; k < eventFds.size();) {
        const int fd = eventFds[k];
        bool given = false;
        for (uint32_t i = 0; i < count && !given; i++)
            given = ZQ_OS_EventFd(events[i]) == fd;
        if (given) {
            k++;
            continue;
        }
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        eventFds[k] = eventFds.back();
        eventFds.pop_back();
    }
    for (uint32_t i = 0; i < count; i++) {
        const int fd = ZQ_OS_EventFd(events[i]);
        if (fd == wakeFd || std::find(eventFds.begin(), eventFds.end(), fd) != eventFds.end())
            continue;
        ev.data.u64 = eventKey(fd);
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST)
            return false;
        try {
            eventFds.push_back(fd);
        } catch (const std::bad_alloc &) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace

void zqOsWaitForgetEvent(int fd)
{
    std::lock_guard<std::mutex> guard(eventLock);
    auto it = std::find(eventFds.begin(), eventFds.end(), fd);
    if (it == eventFds.end())
        return;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    *it = eventFds.back();
    eventFds.pop_back();
}

/* epoll_wait(2) for at most micros microseconds (-1: no limit). */
static int epollWaitMicros(epoll_event *ready, int64_t micros)
{
    if (micros <= 0)
        return epoll_wait(epollFd, ready, kReadyBatch, micros < 0 ? -1 : 0);
    /* A kernel (or a sandbox) without it: whole milliseconds, rounded
     * up, from then on. */
    static std::atomic<bool> precise{true};
    if (precise.load(std::memory_order_relaxed)) {
        const timespec limit = {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
        const int n = epoll_pwait2(epollFd, ready, kReadyBatch, &limit, nullptr);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM))
            return n;
        precise.store(false, std::memory_order_relaxed);
    }
    const int64_t ms = (micros + 999) / 1000;
    return epoll_wait(epollFd, ready, kReadyBatch, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
}

int ZQ_OS_Wait(ZQ_OS_Event *const *events, uint32_t count, int32_t timeoutMs)
{
    return ZQ_OS_WaitMicros(events, count, timeoutMs < 0 ? -1 : static_cast<int64_t>(timeoutMs) * 1000);
}

int ZQ_OS_WaitMicros(ZQ_OS_Event *const *events, uint32_t count, int64_t timeoutMicros)
{
    Queue &q = queue();
    if (count > ZQ_OS_WAIT_MAX_EVENTS || q.wake == nullptr || (events == nullptr && count != 0))
        return ZQ_OS_WAIT_FAILED;
    if (!syncSet() || !haveSet() || !eventsInSet(q, events, count))
        return ZQ_OS_WAIT_FAILED;
    /* Readiness found by an earlier wait and not dispatched is asked for
     * again: the set is level-triggered. */
    harvested.clear();
    harvestValid = false;

    bool queued;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        queued = !q.messages.empty();
        q.sleeping = !queued;
    }
    const bool input = queued || !refused.empty();
    epoll_event ready[kReadyBatch];
    int n = epollWaitMicros(ready, input ? 0 : timeoutMicros);
    int waitError = errno;
    bool readWake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.sleeping = false;
        readWake = q.wakePending;
        q.wakePending = false;
        queued = !q.messages.empty();
    }
    if (readWake)
        ZQ_OS_EventReset(q.wake);
    if (n < 0)
        return waitError == EINTR ? ZQ_OS_WAIT_ALERTED : ZQ_OS_WAIT_FAILED;
    /* The events' readiness, by their index; the descriptors' is kept. */
    uint32_t eventReady[ZQ_OS_WAIT_MAX_EVENTS] = {};
    try {
        harvested.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return ZQ_OS_WAIT_FAILED;
    }
    for (int r = 0; r < n; r++) {
        if (static_cast<uint32_t>(ready[r].data.u64 >> 32) != 0) {
            harvested.push_back(ready[r]);
            continue;
        }
        const int fd = static_cast<int>(static_cast<uint32_t>(ready[r].data.u64));
        for (uint32_t i = 0; i < count; i++)
            if (ZQ_OS_EventFd(events[i]) == fd)
                eventReady[i] |= ready[r].events;
    }
    harvestValid = true;
    for (uint32_t i = 0; i < count; i++) {
        if (eventReady[i] & EPOLLERR)
            return ZQ_OS_WAIT_FAILED;
        if (!(eventReady[i] & EPOLLIN))
            continue;
        /* A manual event that the wait saw set needs no second look. */
        if (ZQ_OS_EventManualReset(events[i]) || ZQ_OS_EventTake(events[i]))
            return static_cast<int>(i);
    }
    if (queued || !refused.empty() || !harvested.empty())
        return ZQ_OS_WAIT_INPUT;
    if (n == 0)
        return ZQ_OS_WAIT_TIMEOUT;
    /* Woken by something that is gone again (an event taken by someone
     * else, a message removed). */
    return ZQ_OS_WAIT_ALERTED;
}

ZQ_RS ZQ_OS_MessagesDispatch(void)
{
    Queue &q = queue();
    runReadyFds();
    for (;;) {
        Message m;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.messages.empty())
                return ZQ_RSNoError;
            m = q.messages.front();
            q.messages.pop_front();
            /* The messages behind a quit stay queued for the next wait. */
            if (m.msg == ZQ_WM_QUIT)
                return ZQ_RSInternalInconsistency;
        }
        m.window->proc(m.window, m.window->context, m.msg, m.wParam, m.lParam);
    }
}

ZQ_RS ZQ_OS_WindowCreate(ZQ_OS_WindowProc proc, void *context, ZQ_OS_Window **window)
{
    if (proc == nullptr || window == nullptr)
        return ZQ_RSInvalidParameter;
    *window = new (std::nothrow) ZQ_OS_Window{proc, context};
    return *window ? ZQ_RSNoError : ZQ_RSOutOfMemory;
}

void ZQ_OS_WindowDestroy(ZQ_OS_Window *window)
{
    if (window == nullptr)
        return;
    Queue &q = queue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        for (auto it = q.messages.begin(); it != q.messages.end();)
            it = it->window == window ? q.messages.erase(it) : it + 1;
    }
    delete window;
}

intptr_t ZQ_OS_WindowDefaultProc(ZQ_OS_Window *, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

ZQ_RS ZQ_OS_MessagePost(ZQ_OS_Window *window, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    if (window == nullptr && msg != ZQ_WM_QUIT)
        return ZQ_RSInvalidParameter;
    Queue &q = queue();
    if (q.wake == nullptr)
        return ZQ_RSOSCallFailed;
    bool wake = false;
    try {
        std::lock_guard<std::mutex> guard(q.lock);
        q.messages.push_back({window, msg, wParam, lParam});
        /* Only a sleeping dispatcher needs the system to wake it; one
         * that is awake looks at the queue before it sleeps. */
        if (q.sleeping && !q.wakePending) {
            q.wakePending = true;
            wake = true;
        }
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    return wake ? ZQ_OS_EventSet(q.wake) : ZQ_RSNoError;
}

uint32_t ZQ_OS_MessagesRemove(ZQ_OS_Window *window, uint32_t msg, uintptr_t wParam)
{
    Queue &q = queue();
    uint32_t removed = 0;
    std::lock_guard<std::mutex> guard(q.lock);
    for (auto it = q.messages.begin(); it != q.messages.end();) {
        if (it->window == window && it->msg == msg && it->wParam == wParam) {
            it = q.messages.erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    return removed;
}

ZQ_RS ZQ_OS_FdRegister(int fd, uint32_t events, ZQ_OS_FdCallback callback, void *context)
{
    if (fd < 0 || callback == nullptr)
        return ZQ_RSInvalidParameter;
    if (findFd(fd) != nullptr)
        return ZQ_RSAlreadyExists;
    if (!haveSet())
        return ZQ_RSOSCallFailed;
    try {
        if (static_cast<size_t>(fd) >= fds.size())
            fds.resize(static_cast<size_t>(fd) + 1);
        marked.reserve(marked.size() + 1);
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    FdEntry &e = fds[fd];
    e.used = true;
    e.events = events;
    e.callback = callback;
    e.context = context;
    /* Generation 0 marks the set's event entries. */
    if (++fdGeneration == 0)
        ++fdGeneration;
    e.generation = fdGeneration;
    mark(fd, e);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_OS_FdModify(int fd, uint32_t events)
{
    FdEntry *e = findFd(fd);
    if (e == nullptr)
        return ZQ_RSNotFound;
    if (e->events == events)
        return ZQ_RSNoError;
    try {
        marked.reserve(marked.size() + 1);
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    e->events = events;
    mark(fd, *e);
    return ZQ_RSNoError;
}

static ZQ_RS dropFd(int fd, bool tellSystem)
{
    FdEntry *e = findFd(fd);
    if (e == nullptr)
        return ZQ_RSNotFound;
    if (e->inSet) {
        if (tellSystem)
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        inSetCount--;
    }
    e->used = false;
    e->inSet = false;
    e->events = e->setEvents = 0;
    e->callback = nullptr;
    e->context = nullptr;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_OS_FdUnregister(int fd)
{
    return dropFd(fd, true);
}

ZQ_RS ZQ_OS_FdForget(int fd)
{
    return dropFd(fd, false);
}

void ZQ_OS_WaitReset(void)
{
    Queue &q = queue();
    bool readWake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.messages.clear();
        readWake = q.wakePending;
        q.wakePending = false;
    }
    if (readWake)
        ZQ_OS_EventReset(q.wake);
    /* Descriptors closed meanwhile have left the set by themselves. */
    for (size_t fd = 0; fd < fds.size(); fd++)
        if (fds[fd].used && fds[fd].inSet)
            epoll_ctl(epollFd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
    fds.clear();
    marked.clear();
    refused.clear();
    harvested.clear();
    harvestValid = false;
    inSetCount = 0;
}
