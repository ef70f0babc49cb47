#include "zq_oswait.h"

#include <errno.h>
#include <poll.h>

#include <deque>
#include <mutex>
#include <new>
#include <vector>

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

struct FdEntry {
    int fd;
    uint32_t events;
    ZQ_OS_FdCallback callback;
    void *context;
    uint64_t generation;
};

/* The message queue is the only state shared with other threads. */
struct Queue {
    std::mutex lock;
    std::deque<Message> messages;
    ZQ_OS_Event *ready = nullptr;  // set while messages are queued

    Queue() { ZQ_OS_EventCreate(FALSE, FALSE, &ready); }
};

Queue &queue()
{
    static Queue *q = new Queue;  // lives to the end of the process
    return *q;
}

std::vector<FdEntry> fds;
uint64_t fdGeneration = 0;
std::vector<pollfd> pollSet;

FdEntry *findFd(int fd)
{
    for (auto &e : fds)
        if (e.fd == fd)
            return &e;
    return nullptr;
}

}  // namespace

int ZQ_OS_Wait(ZQ_OS_Event *const *events, uint32_t count, int32_t timeoutMs)
{
    Queue &q = queue();
    if (count > ZQ_OS_WAIT_MAX_EVENTS || q.ready == nullptr)
        return ZQ_OS_WAIT_FAILED;
    pollSet.clear();
    for (uint32_t i = 0; i < count; i++)
        pollSet.push_back({ZQ_OS_EventFd(events[i]), POLLIN, 0});
    pollSet.push_back({ZQ_OS_EventFd(q.ready), POLLIN, 0});
    for (const auto &e : fds)
        if (e.events != 0)
            pollSet.push_back({e.fd, static_cast<short>(e.events), 0});

    int n = poll(pollSet.data(), pollSet.size(), timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0)
        return errno == EINTR ? ZQ_OS_WAIT_ALERTED : ZQ_OS_WAIT_FAILED;
    if (n == 0)
        return ZQ_OS_WAIT_TIMEOUT;
    for (uint32_t i = 0; i < count; i++) {
        if (pollSet[i].revents & (POLLERR | POLLNVAL))
            return ZQ_OS_WAIT_FAILED;
        if ((pollSet[i].revents & POLLIN) && ZQ_OS_EventTake(events[i]))
            return static_cast<int>(i);
    }
    for (size_t i = count; i < pollSet.size(); i++)
        if (pollSet[i].revents != 0)
            return ZQ_OS_WAIT_INPUT;
    /* An event was taken by someone else between the poll and now. */
    return ZQ_OS_WAIT_ALERTED;
}

static void runReadyFds()
{
    if (fds.empty())
        return;
    std::vector<pollfd> set;
    std::vector<uint64_t> generations;
    for (const auto &e : fds)
        if (e.events != 0) {
            set.push_back({e.fd, static_cast<short>(e.events), 0});
            generations.push_back(e.generation);
        }
    if (set.empty() || poll(set.data(), set.size(), 0) <= 0)
        return;
    for (size_t i = 0; i < set.size(); i++) {
        if (set[i].revents == 0)
            continue;
        /* An earlier callback may have dropped or replaced this registration. */
        FdEntry *e = findFd(set[i].fd);
        if (e == nullptr || e->generation != generations[i])
            continue;
        e->callback(e->context, e->fd, static_cast<uint16_t>(set[i].revents));
    }
}

ZQ_RS ZQ_OS_MessagesDispatch(void)
{
    Queue &q = queue();
    runReadyFds();
    ZQ_OS_EventReset(q.ready);
    for (;;) {
        Message m;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.messages.empty())
                return ZQ_RSNoError;
            m = q.messages.front();
            q.messages.pop_front();
            if (m.msg == ZQ_WM_QUIT) {
                if (!q.messages.empty())
                    ZQ_OS_EventSet(q.ready);
                return ZQ_RSInternalInconsistency;
            }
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
    if (q.ready == nullptr)
        return ZQ_RSOSCallFailed;
    try {
        std::lock_guard<std::mutex> guard(q.lock);
        q.messages.push_back({window, msg, wParam, lParam});
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    return ZQ_OS_EventSet(q.ready);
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
    try {
        fds.push_back({fd, events, callback, context, ++fdGeneration});
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_OS_FdModify(int fd, uint32_t events)
{
    FdEntry *e = findFd(fd);
    if (e == nullptr)
        return ZQ_RSNotFound;
    e->events = events;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_OS_FdUnregister(int fd)
{
    for (auto it = fds.begin(); it != fds.end(); ++it)
        if (it->fd == fd) {
            fds.erase(it);
            return ZQ_RSNoError;
        }
    return ZQ_RSNotFound;
}

void ZQ_OS_WaitReset(void)
{
    Queue &q = queue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.messages.clear();
    }
    ZQ_OS_EventReset(q.ready);
    fds.clear();
}
